// The plain-http origins a network profile's window reads from: a local network's doors, market
// stand-ins and product web site live on this computer without TLS, so the page's policy names
// them (https ones are admitted already).
export function plainHttpOrigins(built) {
  const read = [
    ...(built.doors ?? []),
    ...(built.market?.nodes ?? []),
    ...(built.market?.ethereum ?? []),
    ...(built.releases ?? []),
    ...(built.hideList ? [built.hideList] : []),
  ];
  return [...new Set(read.filter((d) => d.startsWith('http://')).map((d) => new URL(d).origin))];
}
