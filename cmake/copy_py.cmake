# Copies the pure Python files of the package (never built modules) from SRC to DST.
file(COPY "${SRC}/" DESTINATION "${DST}" FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
