// One printed line per figure: the figure, its reference, their ratio and the goal, in the
// same columns for every benchmark program (run.sh prints the same layout for its own).
#ifndef TUNVANE_BENCH_REPORT_H
#define TUNVANE_BENCH_REPORT_H

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double Percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// goalMax: the ratio must not exceed it.
inline void Line(const std::string& figure, double value, const std::string& unit,
                 const std::string& ref, double refValue, const std::string& refUnit, double ratio,
                 double goalMax, const std::string& note = "") {
    std::printf("%-44s %10.3f %-4s | %-34s %10.3f %-4s | ratio %7.3f | goal <= %-5.2f %-4s%s%s\n",
                figure.c_str(), value, unit.c_str(), ref.c_str(), refValue, refUnit.c_str(), ratio,
                goalMax, ratio <= goalMax ? "met" : "MISS", note.empty() ? "" : "  ", note.c_str());
    std::fflush(stdout);
}

} // namespace bench

#endif
