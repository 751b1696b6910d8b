# Mean CF against cache size, one line per cache policy, with 95% confidence intervals, from the
# sweep_mean.csv that sweep.sh writes (columns cp,C,runs,CF_mean,CF_sd,ci_low,ci_high).
#
#   gnuplot -e "datafile='sweep/sweep_mean.csv'; outfile='sweep/sweep.png'" examples/plot_sweep.gp

if (!exists("datafile")) datafile = 'sweep/sweep_mean.csv'
if (!exists("outfile")) outfile = 'sweep/sweep.png'

set terminal pngcairo size 900,560 font "sans,11"
set output outfile
set datafile separator ","
set key top right box opaque title "cache policy (-cp)"
set grid ytics lc rgb "#dddddd"
set xlabel "cache size C (packets per node)"
set ylabel "mean CF (transmissions per data packet)"
set title "Mean CF over runs and seeds, with 95% confidence intervals" noenhanced

policyName = "uniform random from-file increasing decreasing U-shape inverted-U PER^a{/Symbol \264}length^b"
policies = system("awk -F, 'NR > 1 { print $1 }' '".datafile."' | sort -un | xargs")
caches = system("awk -F, 'NR > 1 { print $2 }' '".datafile."' | sort -un | xargs")
np = words(policies)

# Colours that stay apart for colour-blind readers.
array colours[8] = ["#0072b2", "#d55e00", "#009e73", "#cc79a7", "#e69f00", "#56b4e9", "#000000", "#999999"]
do for [k = 1:8] { set linetype k lc rgb colours[k] lw 2 pt 7 ps 0.8 }

# Cache sizes on a log2(C + 1) axis, so that 0, 1, 2, 4, 8... stand evenly apart; the ticks
# name the sizes of the sweep. The policies' points sit slightly apart around each size so that
# their intervals do not hide one another.
pos(c) = log(c + 1) / log(2)
set xtics () nomirror
do for [c in caches] { set xtics add (c pos(real(c))) }
xmin = pos(real(word(caches, 1)))
xmax = pos(real(word(caches, words(caches))))
shift = (xmax > xmin ? xmax - xmin : 1) / 120.0
set xrange [xmin - (np + 2) * shift : xmax + (np + 2) * shift]

plot for [k = 1:np] datafile skip 1 \
    using (strcol(1) eq word(policies, k) ? pos($2) + (k - (np + 1) / 2.0) * shift : NaN):4:6:7 \
    with yerrorlines lt k \
    title sprintf("%s %s", word(policies, k), word(policyName, int(word(policies, k)) + 1))
