# Writes a C++ source that holds INPUT's text as `extern const char SYMBOL[]` in namespace NAMESPACE.
file(READ ${INPUT} text)
set(content "namespace ${NAMESPACE} {\nextern const char ${SYMBOL}[];\nconst char ${SYMBOL}[] = R\"__embedded__(${text})__embedded__\";\n}\n")
file(WRITE ${OUTPUT} "${content}")
