# Composition throughput against attachment size, from scripts/bench's throughput.tsv.
#   gnuplot -e "data='throughput.tsv'; out='compose-throughput.png'" throughput.gp
set terminal pngcairo size 960,600 enhanced font "sans,11"
set output out
set title "Composing a mail with one attachment: whole process, start-up included (median wall time)"
set xlabel "attachment size (MiB)"
set ylabel "attachment MiB per second"
set logscale xy
set xtics ("1" 1, "4" 4, "16" 16, "64" 64, "256" 256)
set xrange [0.8:320]
set yrange [5:*]
set grid xtics ytics mytics
set key top left box opaque Left reverse width 1
set datafile separator "\t"
plot data using 1:2 with linespoints lw 2 pt 7 ps 1.2 title "qelmail --dry-run", \
     data using 1:3 with linespoints lw 2 pt 5 ps 1.2 title "coreutils base64 -w 72", \
     data using 1:4 with linespoints lw 2 pt 9 ps 1.4 title "Python email (EmailMessage.add\\_attachment)"
