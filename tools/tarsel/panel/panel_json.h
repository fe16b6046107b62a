// The pieces of tarsel panel's JSON that both the session's status and its view are made
// of: a board's facts, a trace's name, a trigger mode's name, and the texts the status
// shows of a run.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "panel/panel_session.h"
#include "stream/stream_run.h"

namespace tarsel::tool::panel {

json BoardFactsJson(const streaming::StreamBoard& b);
// "in0" of one board; "b1in0" when two boards run, each input named with its board.
std::string TraceName(bool twoBoards, std::uint32_t board, unsigned input);
const char* ModeName(ViewSettings::Mode mode);
// What a user can do about a run that failed, from what it failed of.
std::string WhatToDo(const std::string& failure);
// The frame check's verdict on one board, as the status shows it.
std::string Verdict(bool checked, bool counters, std::uint64_t lost, std::uint64_t overflows);

}  // namespace tarsel::tool::panel
