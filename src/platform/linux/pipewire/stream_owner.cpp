#include "platform/linux/pipewire/stream_owner.h"
