# Copies flatc's Python modules of the model file schema into the package (flatc itself
# would overwrite every __init__.py on the namespace path) and mends two gaps of flatc
# 2.0.8's object API: with --object-prefix it still names nested object classes with the
# default "T" suffix, and it writes no InitFromPackedBuf.
# -DSRC=<flatc output dir of the fbs package> -DDST=<package dir> -DNAMES=<a,b,c>
string(REPLACE "," ";" names "${NAMES}")
foreach(name IN LISTS names)
  file(READ "${SRC}/${name}.py" text)
  string(REGEX REPLACE "\\.([A-Za-z0-9_]+)T\\.InitFromObj" ".VEXO\\1.InitFromObj" text "${text}")
  string(REPLACE
    "    @classmethod\n    def InitFromObj"
    "    @classmethod\n    def InitFromPackedBuf(cls, buf, pos=0):\n        n = flatbuffers.encode.Get(flatbuffers.packer.uoffset, buf, pos)\n        return cls.InitFromBuf(buf, pos+n)\n\n    @classmethod\n    def InitFromObj"
    text "${text}")
  file(WRITE "${DST}/${name}.py.tmp" "${text}")
  file(RENAME "${DST}/${name}.py.tmp" "${DST}/${name}.py")
endforeach()
