set output 'Timing5.svg
set terminal svg
set multiplot
set grid
set title "Clients duration"
set xlabel "audio cycles"
set ylabel "usec"
plot "/work/lab/g/1/profiler.log" using 10 title "pw-record/44" with lines, "/work/lab/g/1/profiler.log" using 18 title "parecord/52" with lines, "/work/lab/g/1/profiler.log" using 26 title "LUMIGRID-audio/60" with lines
unset multiplot
unset output
