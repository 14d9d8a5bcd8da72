set output 'Timing3.svg
set terminal svg
set multiplot
set grid
set title "Clients end date"
set xlabel "audio cycles"
set ylabel "usec"
plot "/work/lab/g/1/profiler.log" using 1 title "Audio period" with lines, "/work/lab/g/1/profiler.log" using 8 title "pw-record/44" with lines, "/work/lab/g/1/profiler.log" using 16 title "parecord/52" with lines, "/work/lab/g/1/profiler.log" using 24 title "LUMIGRID-audio/60" with lines
unset multiplot
unset output
