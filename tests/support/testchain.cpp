// Linked into every test: the streams a test makes feed RINEX files and reach casters for
// skeletons as in the program, which connects them so before it makes any stream.
#include "chain/kvtstreamrinex.h"

namespace {
const bool streamsConnected = (kvtConnectStreamsToRinex(), true);
}
