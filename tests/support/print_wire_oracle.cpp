// Prints the C++ tests' oracle (wire_oracle.h) for test_wire_oracle.py, which
// compares it with wire.py: the channel order, the caption, one warning.
#include <stdio.h>

#include "tests/support/wire_oracle.h"

int main()
{
    for (uint8_t channel : qbx3172_test::oracle_channel_order)
        printf("%d ", channel);
    printf("\n%s\n", qbx3172_test::oracle_warning_caption);
    std::string text = qbx3172_test::warning("CALL()", "TEXT", 7);
    fwrite(text.data(), 1, text.size(), stdout);
    printf("%s\n", qbx3172_test::named_call(text).c_str());
    return 0;
}
