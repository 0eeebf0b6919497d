#pragma once

// Connects the streams to their RINEX files: every stream made from now on feeds a RINEX
// writer of the configured version when "rnxPath" is set (a raw pass-through stream its raw
// daily file), on the writer thread, and the RINEX files reach the casters (source tables,
// skeletons) through the streams' request. Called once by whoever
// builds the chain, before any stream is made.
void kvtConnectStreamsToRinex();
