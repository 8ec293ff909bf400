# Medians for benches that measure in rounds (awk -f bench/lib/median.awk
# -f program). median(a, n): the median of a[1..n], sorted in place.
# medians(o, t): from two lists of per-round figures ("1.2 3.4 ..."), sets
# mo and mt to their medians and mr to the median of the rounds' o/t.
function median(a, n,   i, j, x) {
  for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function medians(o, t,   n, i, os, ts, rs) {
  n = split(o, os, " "); split(t, ts, " ")
  for (i = 1; i <= n; i++) rs[i] = os[i] / ts[i]
  mr = median(rs, n); mo = median(os, n); mt = median(ts, n)
}
