// Stands in for the settings page until it is built: asks for the snapshot and shows what comes
// back, and shows the events the application sends.
const status = document.getElementById('status');
const eventLine = document.getElementById('event');

window.__veskEvents = [];
window.__veskEmit = (name, json) => {
  window.__veskEvents.push([name, json]);
  eventLine.textContent = `${name}: ${json}`;
};

const vesk = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vesk;
if (vesk) {
  vesk.postMessage({ cmd: 'snapshot', args: {} }).then(
    (answer) => { status.textContent = JSON.stringify(answer); },
    (error) => { status.textContent = error && error.message !== undefined ? error.message : String(error); },
  );
} else {
  status.textContent = 'the application is not reachable from this page';
}
