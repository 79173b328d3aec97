// Shows which node this copy was told to read from (the address after "?node=").
const node = new URLSearchParams(location.search).get('node');
if (node) document.getElementById('node').textContent = 'Reading the network through ' + node;
