// The one definition of what json_instances.hpp declares.
#define BNK_JSON_INSTANCE template
#include "json_instances.hpp"
