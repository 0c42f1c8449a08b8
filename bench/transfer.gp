# Time and peak RSS of a send against attachment size, qelmail and curl -T of the same bytes, from
# scripts/bench's transfer.tsv.
#   gnuplot -e "data='transfer.tsv'; out='transfer.png'" transfer.gp
set terminal pngcairo size 960,900 enhanced font "sans,11"
set output out
set datafile separator "\t"
set logscale x
set xtics ("1" 1, "16" 16, "64" 64, "256" 256, "1024" 1024)
set xrange [0.8:1300]
set grid xtics ytics mytics
set key top left box opaque Left reverse width 1
set multiplot layout 2,1 title "Sending one mail with one attachment to a fast sink on the loopback (median of alternating runs)"
set ylabel "wall time (s)"
set logscale y
plot data using 1:2 with linespoints lw 2 pt 7 ps 1.2 title "qelmail", \
     data using 1:3 with linespoints lw 2 pt 5 ps 1.2 title "curl -T (the composed message)"
set xlabel "attachment size (MiB)"
set ylabel "peak RSS (MiB)"
unset logscale y
set yrange [0:*]
plot data using 1:4 with linespoints lw 2 pt 7 ps 1.2 title "qelmail", \
     data using 1:5 with linespoints lw 2 pt 5 ps 1.2 title "curl -T (the composed message)"
unset multiplot
