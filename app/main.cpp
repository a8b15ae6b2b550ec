// Device service entry point.
#include <stdio.h>

#include "config.h"
#include "net.h"

int main(void) {
  return 0;
}
