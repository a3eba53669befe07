#include "faultline_test_support.h"
