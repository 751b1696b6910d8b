// The paths of a run drawn ahead of its evaluation, drawn from the flow file's kept items
// (FlowFileRecording) without the tables: the same walks as ReplayFlowFile takes through RouteTo's
// walk (network/walk.h), the same draws from the random sequence in the same order, the same
// failures. The tables are never touched; everything here is for the drawing thread except
// WalkFlowAxes, which any thread may run.
#ifndef VELMORA_AHEAD_HELD_PATHS_H_
#define VELMORA_AHEAD_HELD_PATHS_H_

#include <vector>

#include "network/network.h"

// Draws the flows and paths of the next run from the kept items exactly as ReplayFlowFile draws
// them into the tables (the same random draws in the same order, the same failures), but into
// *_flows and, per path position flow after flow, the node ID (*_path) and the values of the leg
// that appended it (*_legs; nullptr at a sender), leaving the tables untouched. The leg values
// stay valid until the kept items are forgotten. Only after FlowFileRecorded().
bool DrawFlowPaths(std::vector<DrawnFlow>* _flows, std::vector<int>* _path,
                   std::vector<const LegValues*>* _legs, FlowFileFailure* _failure);

// Whether the axis choices of a run's walks alone determine its paths: true once the items are
// kept and no run of them can fill a node beyond kMaxNodeFlows entries, whatever paths it
// draws, so that no drawing of them can fail.
bool AxesDetermineThePaths();

// Takes the next run's draws of the walks from the random sequence, as DrawFlowPaths takes
// them, but keeps only the axis choices (*_axes, in draw order) and the flows (*_flows, as
// DrawFlowPaths gives them). Only when AxesDetermineThePaths().
void DrawFlowAxes(std::vector<DrawnFlow>* _flows, std::vector<unsigned char>* _axes);

// Walks the paths of DrawFlowAxes's flows from its axis choices, sizing *_path and *_legs for
// the positions and writing every one of them as DrawFlowPaths writes them. Draws nothing; any
// thread (the storage of the positions is then touched by the thread that walks, not by the one
// that draws).
void WalkFlowAxes(const std::vector<unsigned char>& _axes, const std::vector<DrawnFlow>& _flows,
                  std::vector<int>* _path, std::vector<const LegValues*>* _legs);

#endif  // VELMORA_AHEAD_HELD_PATHS_H_
