// The network's build-time values. Every function that needs one takes a network object
// injected, with the built profile as default; tests pass `profiles.test`.
import { network as built, profiles } from './network.gen.js';
import { hexBytes } from './bytes.js';
import { NetError } from './errors.js';

export { profiles };
export const defaultNetwork = built;

// Read from the network object each time: it is the caller's to change, and each caller gets
// bytes of its own.
export function networkId(net = defaultNetwork) {
  const id = hexBytes(net.networkId);
  if (id.length !== 32) throw new NetError('BAD_NETWORK_ID');
  return id;
}
