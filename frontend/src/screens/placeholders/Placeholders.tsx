// Views whose screens come with later parts of the system: each is reachable by its route and
// says plainly that it is not available yet.
import NotAvailable from '../../components/NotAvailable';
import { useViewStore } from '../../stores/viewStore';

const toHub = () => useViewStore.getState().setView('hub');

export function AgentPage() {
  return <NotAvailable title="智能任务" onBack={toHub} />;
}
