// The phone page's entry (its sources live in src/phone).
import '../src/phone/main';
