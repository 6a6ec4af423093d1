#pragma once

namespace metrics {

// A family's label sets unless it names its own bound.
constexpr int kDefaultMaxSeries = 1024;
// Families in one registry: each may add a series to the registry's count
// of dropped series, which is bounded by this.
constexpr int kMaxFamilies = 128;
// The bytes a rendered line is guessed at before the first render, to
// reserve the text at once.
constexpr int kGuessedLineBytes = 96;
// Slack over the last render's size reserved for the next, in parts of it.
constexpr int kRenderSlackDivisor = 8;
// The media type of the text exposition format 0.0.4.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

} // namespace metrics
