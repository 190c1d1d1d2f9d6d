#include "platform/linux/pipewire/effects_chain.h"
