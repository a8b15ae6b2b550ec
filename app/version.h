// What the device says it is: /device/info answers with these, and
// `device-service --version` prints them with the build's commit.
#ifndef DEVICE_VERSION_H
#define DEVICE_VERSION_H

#define DEVICE_NAME "velmor"
#define DEVICE_VERSION "001"

#endif
