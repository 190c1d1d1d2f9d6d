#include "platform/linux/pipewire/capture_policy.h"
