/*
 * Turns one StatusReading into the complete text of one output, line end included, in the format
 * asked for. FormatReading picks the builder; the JSON and waybar builders pass their strings
 * through JsonString, while Prometheus assembles its metrics with Gauge. The optional fields of
 * the reading steer the result: a missing one becomes null in JSON and a left-out metric in
 * Prometheus. Nothing is read, written or remembered here, so the caller decides where the text
 * goes.
 */
#include "tools/status/status_output.h"

#include <cstdio>
#include <string>

namespace {

// Fixed notation with three decimals: 1.5 gives "1.500", and large Unix times get no exponent.
// snprintf takes the decimal point from the LC_NUMERIC locale, and both formats using this need a
// dot.
std::string Number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

std::string JsonNumber(const std::optional<int>& value) { return value ? std::to_string(*value) : "null"; }

std::string Json(const StatusReading& r) {
  // Takes a pointer to member, so one test of r.readings covers all three values: they are numbers
  // together or null together.
  const auto reading = [&](auto field) -> std::optional<int> {
    if (!r.readings) return std::nullopt;
    return static_cast<int>((*r.readings).*field);
  };
  std::string out = "{\"state\":" + JsonString(StateName(r.state));
  out += ",\"temperature_celsius\":" + JsonNumber(reading(&Readings::temperature));
  out += ",\"humidity_percent\":" + JsonNumber(reading(&Readings::humidity));
  out += ",\"pressure_mmhg\":" + JsonNumber(reading(&Readings::pressure));
  out += ",\"text\":" + (r.text ? JsonString(*r.text) : "null");
  out += ",\"age_seconds\":" + (r.age_seconds ? Number(*r.age_seconds) : "null");
  // An empty problem means there is none and becomes null, not an empty string.
  out += ",\"problem\":" + (r.problem.empty() ? "null" : JsonString(r.problem));
  return out + "}\n";
}

// Writes the header and the single sample of one metric. Name, help and value go in unescaped, so
// help must hold no backslash or line break.
void Gauge(std::string& out, std::string_view name, std::string_view help, const std::string& value) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" gauge\n");
  out.append(name).append(" ").append(value).append("\n");
}

// Readings only while they are current: a series that goes away is what Prometheus marks stale.
std::string Prometheus(const StatusReading& r) {
  std::string out;
  if (r.readings) {
    Gauge(out, "nimbrel_temperature_celsius", "Air temperature read by the adapter.",
          std::to_string(r.readings->temperature));
    Gauge(out, "nimbrel_humidity_percent", "Relative humidity read by the adapter.",
          std::to_string(r.readings->humidity));
    Gauge(out, "nimbrel_pressure_mmhg", "Atmospheric pressure read by the adapter, in millimetres of mercury.",
          std::to_string(r.readings->pressure));
  }
  Gauge(out, "nimbrel_connected", "1 while the monitor runs and the adapter answers without fault.",
        r.state == StatusState::kConnected ? "1" : "0");
  // Written by hand because the samples below share one header; Gauge would repeat it for each
  // state.
  out += "# HELP nimbrel_state The status file's state: 1 for the current one.\n# TYPE nimbrel_state gauge\n";
  // Every state gets a sample, 0 when it is not current, so a change shows as two series
  // switching. A new StatusState has to be added to this list.
  for (StatusState s : {StatusState::kConnected, StatusState::kSearch, StatusState::kError, StatusState::kStale,
                        StatusState::kAbsent, StatusState::kInvalid})
    out.append("nimbrel_state{state=\"")
        .append(StateName(s))
        .append("\"} ")
        .append(s == r.state ? "1" : "0")
        .append("\n");
  // This age is fixed at the moment of reading and does not grow until the next output; the
  // modification time below lets a query work out the current age.
  if (r.age_seconds)
    Gauge(out, "nimbrel_status_file_age_seconds", "Seconds since the monitor rewrote the status file, when read.",
          Number(*r.age_seconds));
  if (r.mtime_seconds)
    Gauge(out, "nimbrel_status_file_mtime_seconds", "When the monitor last rewrote the status file (Unix time).",
          Number(*r.mtime_seconds));
  return out;
}

// The readings in the panel while they are current; otherwise the state's name.
std::string WaybarText(const StatusReading& r) {
  if (!r.readings) return "Nimbrel " + std::string(StateName(r.state));
  // For 21, 45 and 757 this gives "21°C 45% 757 mmHg".
  return std::to_string(r.readings->temperature) + "°C " + std::to_string(r.readings->humidity) + "% " +
         std::to_string(r.readings->pressure) + " mmHg";
}

std::string Waybar(const StatusReading& r) {
  std::string tooltip = r.text.value_or("");
  // The line break goes in only between two parts, so a problem without a text does not start with
  // an empty line. JsonString escapes it, which keeps the object on one line.
  if (!r.problem.empty()) tooltip += (tooltip.empty() ? "" : "\n") + r.problem;
  return "{\"text\":" + JsonString(WaybarText(r)) + ",\"tooltip\":" + JsonString(tooltip) +
         ",\"class\":" + JsonString(StateName(r.state)) + ",\"alt\":" + JsonString(StateName(r.state)) + "}\n";
}

}  // namespace

// Matches exactly, case included; no value for other names, which main turns into a usage error.
std::optional<OutputFormat> ParseOutputFormat(std::string_view name) {
  if (name == "text") return OutputFormat::kText;
  if (name == "json") return OutputFormat::kJson;
  if (name == "prometheus") return OutputFormat::kPrometheus;
  if (name == "waybar") return OutputFormat::kWaybar;
  return std::nullopt;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC2, the first of the degree sign, would be
    // negative, pass the test for c < 0x20 and be escaped as a control character.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      // Bytes from 0x80 up pass unchanged, so the text must already be UTF-8 for the result to be
      // valid JSON.
      out.push_back(ch);
    }
  }
  return out + "\"";
}

std::string FormatReading(const StatusReading& reading, OutputFormat format) {
  switch (format) {
    case OutputFormat::kJson:
      return Json(reading);
    case OutputFormat::kPrometheus:
      return Prometheus(reading);
    case OutputFormat::kWaybar:
      return Waybar(reading);
    // Leaves the switch for the plain text below. Without a default label, compilers can warn when
    // a new format is not handled.
    case OutputFormat::kText:
      break;
  }
  // A text without a state beside it stands only for what is current: a stale one is not shown.
  const bool live = reading.state == StatusState::kConnected || reading.state == StatusState::kSearch ||
                    reading.state == StatusState::kError;
  // The line end is written even when there is no text, so a watch still puts out an empty line
  // when the state turns stale.
  return (live ? reading.text.value_or("") : std::string()) + "\n";
}
