// The device classes are implemented beside the operations they share (audio/common.cpp).
#include "beacn/audio/device_kind.hpp"
