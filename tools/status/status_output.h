// The forms a reading is given in: the text itself, one JSON object, the Prometheus text
// exposition format (as node_exporter's textfile collector reads it), and the JSON object a
// waybar custom module reads. Each output ends with a line end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/status/status_reading.h"

enum class OutputFormat { kText, kJson, kPrometheus, kWaybar };

// "text", "json", "prometheus", "waybar"; nothing for any other name.
std::optional<OutputFormat> ParseOutputFormat(std::string_view name);

// The output for one reading. The text form is the file's text (empty when there is none).
std::string FormatReading(const StatusReading& reading, OutputFormat format);

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);
