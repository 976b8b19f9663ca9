# cmake -DINPUT=<font.ttf> -DOUTPUT=<file.cpp> -P embed_font.cmake: the font as a byte array.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}.\n#include \"visiond/ax/osd/font_data.h\"\n\nnamespace osd {\n\n"
     "const unsigned char kMonoFontData[] = {\n${bytes}};\nconst size_t kMonoFontSize = ${size};\n\n}  // namespace osd\n")
