#include "netflow/tollflow.h"
