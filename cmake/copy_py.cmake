# Copies the pure Python files of the package (never built modules) from SRC to DST.
file(COPY "${SRC}/" DESTINATION "${DST}" FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
# The package's resource files (the checks' sample picture), which the code finds beside it.
file(COPY "${SRC}/vexo/3rdparty/res" DESTINATION "${DST}/vexo/3rdparty")
# The demo project template that app_emit copies.
file(COPY "${SRC}/vexo/3rdparty/app_emit" DESTINATION "${DST}/vexo/3rdparty")
