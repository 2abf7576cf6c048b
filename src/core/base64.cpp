#include "base64.hpp"
