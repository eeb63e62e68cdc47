// Visibility of the platform layer's interface.
#pragma once

#define BRVX_PLATFORM_API __attribute__((visibility("default")))
