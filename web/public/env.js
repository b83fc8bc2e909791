// Environment of the page; the service ships this file unchanged.
window.QUORVANE_ENV = { basePath: '/app' };
