// One printed line per figure, in the same columns for every benchmark program: the figure
// and its reference (medians of their runs), the median of the per-pair ratios with their
// interquartile range, and the goal. A ratio whose range reaches the goal cannot say which
// side of the goal it is on: it prints "noisy".
#ifndef TUNVANE_BENCH_REPORT_H
#define TUNVANE_BENCH_REPORT_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// The p-quantile with linear interpolation between order statistics.
inline double Quantile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    double at = p * double(v.size() - 1);
    size_t i = size_t(at);
    if (i + 1 >= v.size())
        return v.back();
    return v[i] + (at - double(i)) * (v[i + 1] - v[i]);
}

inline double Median(const std::vector<double>& v) {
    return Quantile(v, 0.5);
}

inline double Percentile(const std::vector<double>& v, double p) {
    return Quantile(v, p);
}

enum class Goal { AtMost, Below };

struct Verdict {
    double ratio, q1, q3;
    const char* word;
};

inline Verdict Judge(const std::vector<double>& ratios, double goal, Goal kind) {
    Verdict v{Median(ratios), Quantile(ratios, 0.25), Quantile(ratios, 0.75), ""};
    bool met = kind == Goal::AtMost ? v.ratio <= goal : v.ratio < goal;
    // The half of the range that faces the goal is wider than the ratio's distance to it.
    double towards = v.ratio <= goal ? v.q3 - v.ratio : v.ratio - v.q1;
    if (towards > std::fabs(goal - v.ratio))
        v.word = "noisy";
    else
        v.word = met ? "met" : "MISS";
    return v;
}

inline void Header() {
    std::printf("%-44s %-15s | %-36s %-15s | %-27s | %s\n", "figure", "value", "reference", "value",
                "ratio (median, IQR)", "goal");
    std::fflush(stdout);
}

// ours[i] and ref[i] were measured one after the other; each pair gives one ratio.
// `unequal`: the two sides were seen doing different work, so that their ratio says nothing
// and the line misses whatever it is.
inline void PairLine(const std::string& figure, const std::vector<double>& ours,
                     const std::string& unit, const std::string& ref,
                     const std::vector<double>& refs, double goal, Goal kind = Goal::AtMost,
                     const std::string& note = "", bool unequal = false) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < refs.size(); ++i)
        if (refs[i] > 0)
            ratios.push_back(ours[i] / refs[i]);
    if (ratios.empty()) {
        std::printf("%-44s skipped: no complete pair\n", figure.c_str());
        std::fflush(stdout);
        return;
    }
    Verdict v = Judge(ratios, goal, kind);
    if (unequal)
        v.word = "MISS";
    char range[40];
    std::snprintf(range, sizeof range, "[%.3f-%.3f]", v.q1, v.q3);
    std::printf("%-44s %10.3f %-4s | %-36s %10.3f %-4s | %7.3f %-15s n%-2zu | %s %-4.2f %-5s%s%s\n",
                figure.c_str(), Median(ours), unit.c_str(), ref.c_str(), Median(refs), unit.c_str(),
                v.ratio, range, ratios.size(), kind == Goal::AtMost ? "<=" : "< ", goal, v.word,
                note.empty() ? "" : "  ", note.c_str());
    std::fflush(stdout);
}

// A figure against a fixed bound (a device buffer, zero): each sample is one ratio.
inline void BoundLine(const std::string& figure, const std::vector<double>& samples,
                      const std::string& unit, const std::string& ref, double bound, double goal,
                      const std::string& note = "") {
    std::vector<double> bounds(samples.size(), bound);
    if (bound > 0) {
        PairLine(figure, samples, unit, ref, bounds, goal, Goal::AtMost, note);
        return;
    }
    // Against zero the figure itself is judged.
    Verdict v = Judge(samples, goal, Goal::AtMost);
    char range[40];
    std::snprintf(range, sizeof range, "[%.3f-%.3f]", v.q1, v.q3);
    std::printf("%-44s %10.3f %-4s | %-36s %10.3f %-4s | %7.3f %-15s n%-2zu | <= %-4.2f %-5s%s%s\n",
                figure.c_str(), v.ratio, unit.c_str(), ref.c_str(), bound, unit.c_str(), v.ratio,
                range, samples.size(), goal, v.word, note.empty() ? "" : "  ", note.c_str());
    std::fflush(stdout);
}

} // namespace bench

#endif
