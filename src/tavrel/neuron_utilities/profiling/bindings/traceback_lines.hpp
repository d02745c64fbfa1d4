// Line numbers of the traceback entries the module adds to its exceptions.
//
// They are part of the module's interface: callers and tests see them in
// tracebacks, where they locate the failing statement of each function. They
// are not lines of this code, and never change with it.
#pragma once

namespace profiling::traceback_lines {

// Module initialisation ("init tavrel.neuron_utilities.profiling").
constexpr int kInitNone = 0;  // the failure gets no entry
constexpr int kInitSetup = 1;
constexpr int kInitImport = 2;

// neuron_meanshift (its definition line, then its failing statements).
constexpr int kMeanshift = 8;
constexpr int kMeanshiftAssert = 18;
constexpr int kMeanshiftCopy = 19;
constexpr int kMeanshiftImage = 21;
constexpr int kMeanshiftUnpack = 23;
constexpr int kMeanshiftNode = 24;
constexpr int kMeanshiftStore = 25;
constexpr int kMeanshiftResult = 26;

// marker_meanshift, the per-node refinement.
constexpr int kMarkerMeanshiftView = 126;
constexpr int kMarkerMeanshiftFirstPhase = 130;
constexpr int kMarkerMeanshiftPrefactor = 147;
constexpr int kMarkerMeanshiftLoop = 149;

// profile_radius (its definition line, then its failing statements).
constexpr int kProfileRadius = 31;
constexpr int kProfileRadiusAssert = 41;
constexpr int kProfileRadiusCopy = 42;
constexpr int kProfileRadiusDtype = 45;
constexpr int kProfileRadiusView = 46;
constexpr int kProfileRadiusAstype = 48;
constexpr int kProfileRadiusUnpack = 50;
constexpr int kProfileRadiusIs2d = 51;
constexpr int kProfileRadiusPlane = 52;
constexpr int kProfileRadiusVolume = 54;
constexpr int kProfileRadiusResult = 55;

// marker_radius_orvane and marker_radius_orvane_xy, the per-node estimators.
constexpr int kOrvaneView = 61;
constexpr int kOrvaneLoop = 67;
constexpr int kOrvaneXyView = 97;
constexpr int kOrvaneXyLoop = 102;

}  // namespace profiling::traceback_lines
