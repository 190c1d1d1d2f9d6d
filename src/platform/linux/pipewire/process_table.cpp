#include "platform/linux/pipewire/process_table.h"
