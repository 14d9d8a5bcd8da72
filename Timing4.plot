set output 'Timing4.svg
set terminal svg
set multiplot
set grid
set title "Clients scheduling latency"
set xlabel "audio cycles"
set ylabel "usec"
plot "/work/lab/g/1/profiler.log" using 9 title "pw-record/44" with lines, "/work/lab/g/1/profiler.log" using 17 title "parecord/52" with lines, "/work/lab/g/1/profiler.log" using 25 title "LUMIGRID-audio/60" with lines
unset multiplot
unset output
