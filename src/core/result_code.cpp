#include <qz/core/result_code.h>
