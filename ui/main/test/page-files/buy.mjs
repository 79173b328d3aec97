// The page's buy.js: the buying module, unless the test's window carries a stand-in of its own.
import * as real from '../../../buy/index.js';
export const makeBuy = (o) => (globalThis.window?.testBuy ?? real.makeBuy)(o);
export const why = real.why;
