// MulDiv: the dialog manager's scaling of dialog units to pixels.
#include "afxwin.h"

// Multiplies in 64 bits and rounds halves away from zero, so 7 * 3 / 2 gives 11 and -7 * 3 / 2
// gives -11; a zero denominator or an overflowing result gives -1.
int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0)
        return -1;
    long long product = static_cast<long long>(number) * numerator;
    bool negative = (product < 0) != (denominator < 0);
    long long magnitude = product < 0 ? -product : product;
    long long divisor = denominator < 0 ? -static_cast<long long>(denominator) : denominator;
    long long quotient = (magnitude + divisor / 2) / divisor;
    long long value = negative ? -quotient : quotient;
    if (value > 0x7fffffffLL || value < -0x7fffffffLL - 1)
        return -1;
    return static_cast<int>(value);
}
