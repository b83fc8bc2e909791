// The Chart view's choice, kept while the page lives so that switching views loses nothing: the
// bars fetcher, the ticker, and whether its chart was shown (it is shown again on return).
export const chartChoice = $state({ sourceId: '', ticker: '', shown: false });
