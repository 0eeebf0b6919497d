#pragma once

#include <QByteArray>

// The status page served at "/": one HTML document with its style and script inline (it
// loads nothing from elsewhere), which reads /status every few seconds and shows every
// stream with its state in words and colour, failing streams first, a filter box and a
// small latency plot per stream over the last minutes.
const QByteArray& kvtStatusPage();
