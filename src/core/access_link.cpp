#include "access_link.hpp"
