// A second computer of our own, for tests run as root: a network namespace joined to this
// one by a veth pair, with documentation-range addresses. Removed when the test ends.
import { execFileSync } from 'node:child_process';

// `hostAddress` is ours on the pair, `peerAddress` the other computer's (both in one /30).
// Answers the namespace's name, for `ip netns exec`.
export function otherComputer(t, tag, hostAddress, peerAddress) {
  const ns = `${tag}${process.pid}`;
  const sh = (cmd) => execFileSync('sh', ['-c', cmd]);
  sh(`ip netns add ${ns}`);
  t.after(() => { try { sh(`ip netns del ${ns}; ip link del ${ns}h 2>/dev/null || true`); } catch {} });
  sh(`ip link add ${ns}h type veth peer name ${ns}n netns ${ns}`);
  sh(`ip addr add ${hostAddress}/30 dev ${ns}h && ip link set ${ns}h up`);
  sh(`ip netns exec ${ns} sh -c 'ip addr add ${peerAddress}/30 dev ${ns}n && ip link set ${ns}n up && ip link set lo up'`);
  return ns;
}
