#include "tunnel_config.hpp"
