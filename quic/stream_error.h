// streamError and convertStreamError live with the stream maps that raise them.
#pragma once

#include "quic/streams_map_errors.h"
