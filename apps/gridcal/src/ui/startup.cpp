#include "ui/startup.h"

#include <clocale>

void afterToolkitStart() { std::setlocale(LC_NUMERIC, "C"); }
