#include "secret_file.hpp"
