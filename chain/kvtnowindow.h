#pragma once

class kvtApp;
struct kvtOptions;

// The batch run without any window: builds the processing chain from the configuration
// and runs the event loop until a signal stops it (SIGTERM, SIGINT: an orderly stop;
// SIGHUP: the same stop, then the chain is built anew from the configuration read again)
// or until every stream has failed for good. Returns the exit status of the process
// (kvtExit).
int kvtNoWindowRun(kvtApp& app, const kvtOptions& options);
