// The engine service under its older header name.
#pragma once

#include "deze/service.h"
