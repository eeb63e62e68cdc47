// Prints every library code from -1 to 300 as "code<TAB>class at opening<TAB>class from a call on
// an open unit<TAB>text", one a line, so that the Python package's tests can hold its own texts
// and classification against the library's.
#include <cstdint>
#include <cstdio>

#include "error_text.h"

int main() {
    for (std::int32_t code = -1; code <= 300; ++code)
        std::printf("%d\t%s\t%s\t%s\n", static_cast<int>(code),
                    brvx::CodeClassName(brvx::ClassifyCode(code, brvx::CodeSource::kOpening)),
                    brvx::CodeClassName(brvx::ClassifyCode(code, brvx::CodeSource::kUnitCall)),
                    brvx::ErrorCodeText(code));
    return 0;
}
