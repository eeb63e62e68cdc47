// Prints every library code from -1 to 300 as "code<TAB>class<TAB>text", one a line, so that the
// Python package's tests can hold its own texts and classification against the library's.
#include <cstdint>
#include <cstdio>

#include "error_text.h"

int main() {
    for (std::int32_t code = -1; code <= 300; ++code)
        std::printf("%d\t%s\t%s\n", static_cast<int>(code),
                    brvx::CodeClassName(brvx::ClassifyCode(code)), brvx::ErrorCodeText(code));
    return 0;
}
