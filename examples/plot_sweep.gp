# Mean CF against cache size, one line per cache policy, with 95% confidence intervals, from the
# sweep_mean.csv that sweep.sh writes (columns cp,C,runs,CF_mean,CF_sd,ci_low,ci_high).
#
#   gnuplot -e "datafile='sweep/sweep_mean.csv'; outfile='sweep/sweep.png'; caption='...'" \
#     examples/plot_sweep.gp
#
# The format follows the output file's name: .png, .pdf or .svg. The caption (for instance the
# flow file and the options of the sweep) is printed under the plot.

if (!exists("datafile")) datafile = 'sweep/sweep_mean.csv'
if (!exists("outfile")) outfile = 'sweep/sweep.png'
if (!exists("caption")) caption = ''

n = strlen(outfile)
ext = n > 4 ? outfile[n - 2:n] : ''
if (ext eq 'pdf') {
  set terminal pdfcairo size 9in,5.6in font "sans,10"
} else {
  if (ext eq 'svg') {
    set terminal svg size 900,560 dynamic font "sans,11"
  } else {
    if (ext ne 'png') {
      print sprintf("plot_sweep.gp: %s: not .png, .pdf or .svg; writing PNG", outfile)
    }
    set terminal pngcairo size 900,560 font "sans,11"
  }
}
set output outfile
set datafile separator ","
set key top right box opaque title "cache policy (-cp)"
set grid ytics lc rgb "#dddddd"
set xlabel "cache size C (packets per node)"
set ylabel "mean CF (transmissions per data packet)"
set title "Mean CF over runs and seeds, with 95% confidence intervals" noenhanced

# The names as the legend writes them (enhanced text: ^ raises the next character). The
# multiplication sign is UTF-8, as is this file: a Symbol-font escape comes out cut by the cairo
# terminals.
set encoding utf8
policyName = "uniform random from-file increasing decreasing U-shape inverted-U PER^a×length^b"
policies = system("awk -F, 'NR > 1 { print $1 }' '".datafile."' | sort -un | xargs")
caches = system("awk -F, 'NR > 1 { print $2 }' '".datafile."' | sort -un | xargs")
np = words(policies)

# Colours that stay apart for colour-blind readers, and a marker and a dash pattern of its own
# for every policy, so that the lines stay apart in greyscale too.
array colours[8] = ["#0072b2", "#d55e00", "#009e73", "#cc79a7", "#e69f00", "#56b4e9", "#000000", "#999999"]
array markers[8] = [7, 5, 9, 11, 13, 4, 6, 8]
array dashes[8] = [1, 2, 4, 5, 3, 6, 7, 8]
set dashtype 6 (16, 6, 2, 6)
set dashtype 7 (4, 4)
set dashtype 8 (24, 6)
do for [k = 1:8] {
  set linetype k lc rgb colours[k] lw 2 pt markers[k] ps 1.1 dt dashes[k]
}

if (caption ne '') {
  set bmargin 5
  set label 1 caption at screen 0.01, screen 0.025 left font ",9" noenhanced
}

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
