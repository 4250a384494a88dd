// A private machine root for a benchmark run, removed at the end.
#pragma once
#include "testsupport/temporary_root.h"

using BenchRoot = testsupport::TemporaryRoot;
